// Module: not written yet.
