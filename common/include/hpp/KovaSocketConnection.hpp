// KovaSocketConnection: not written yet.
#pragma once
