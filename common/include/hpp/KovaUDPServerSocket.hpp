// KovaUDPServerSocket: not written yet.
#pragma once
