// KovaSSLServerSocket: not written yet.
#pragma once
