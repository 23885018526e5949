// KovaPipeServer: not written yet.
#pragma once
