// KovaCertificate: not written yet.
#pragma once
