// KovaProxyDependent: not written yet.
#pragma once
