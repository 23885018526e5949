// Symbol visibility for libkvnet: everything is hidden unless marked with KVNET_API.
#pragma once

#define KVNET_API __attribute__((visibility("default")))
