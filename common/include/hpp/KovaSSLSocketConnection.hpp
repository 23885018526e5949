// KovaSSLSocketConnection: not written yet.
#pragma once
