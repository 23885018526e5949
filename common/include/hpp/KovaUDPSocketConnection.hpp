// KovaUDPSocketConnection: not written yet.
#pragma once
