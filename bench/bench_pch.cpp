// Holds the benchmarks' shared precompiled header (see CMakeLists.txt).
