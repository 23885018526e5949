# Tests of the notifier's engine, unit by unit (notify/).
