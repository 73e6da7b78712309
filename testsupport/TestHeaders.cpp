// A test program of no cases: the program the test programs' precompiled headers are
// made with (see fl5180_test in the top folder's CMakeLists.txt).
