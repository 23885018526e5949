/// @file
/// Symbol visibility for libkvnet: everything is hidden unless marked with KVNET_API.
#pragma once

/// Exports the marked class or function from libkvnet.
#define KVNET_API __attribute__((visibility("default")))
