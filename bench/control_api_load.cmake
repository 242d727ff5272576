# The control API load driver (bench/control_api_load.cpp): a standalone
# program, not a Google Benchmark; included from bench/CMakeLists.txt.
add_executable(control_api_load ${CMAKE_CURRENT_LIST_DIR}/control_api_load.cpp
               ${CMAKE_CURRENT_LIST_DIR}/control_api_load_churn.cpp)
target_include_directories(control_api_load PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(control_api_load PRIVATE control_protocol platform_core OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)

# The customer API load driver (bench/customer_api_load.cpp), on the same
# support header.
find_package(SQLite3 REQUIRED)
add_executable(customer_api_load ${CMAKE_CURRENT_LIST_DIR}/customer_api_load.cpp)
target_include_directories(customer_api_load PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(customer_api_load PRIVATE management_codec control_protocol platform_core SQLite::SQLite3
                      OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
