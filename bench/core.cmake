# Decoding engine benchmark: included from bench/CMakeLists.txt.
add_executable(ivra_core_bench ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp)
ivra_warnings(ivra_core_bench)
target_link_libraries(ivra_core_bench PRIVATE ivra_core benchmark::benchmark benchmark::benchmark_main)
