/// @file
/// Symbol visibility for libkvsupt: everything is hidden unless marked with KVSUPT_API.
#pragma once

/// Exports the marked class or function from libkvsupt.
#define KVSUPT_API __attribute__((visibility("default")))
