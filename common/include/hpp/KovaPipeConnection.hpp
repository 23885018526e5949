// KovaPipeConnection: not written yet.
#pragma once
