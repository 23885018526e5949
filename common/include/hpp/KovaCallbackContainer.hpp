// KovaCallbackContainer: not written yet.
#pragma once
