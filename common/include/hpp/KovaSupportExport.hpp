// Symbol visibility for libkvsupt: everything is hidden unless marked with KVSUPT_API.
#pragma once

#define KVSUPT_API __attribute__((visibility("default")))
