# Tests of this area are added here with kvnet_add_test.
