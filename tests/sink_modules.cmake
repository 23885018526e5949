# Tests of the callback sink's engine, unit by unit (sink/).
