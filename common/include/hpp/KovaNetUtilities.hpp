// KovaNetUtilities: not written yet.
#pragma once
