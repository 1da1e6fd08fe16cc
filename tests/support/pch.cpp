// Builds the precompiled header that every test binary reuses (see CMakeLists.txt).
