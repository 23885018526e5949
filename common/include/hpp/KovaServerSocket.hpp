// KovaServerSocket: not written yet.
#pragma once
