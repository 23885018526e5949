# Tests of the system layer's own units (platform/).
