// KovaProxyDependentContainer: not written yet.
#pragma once
