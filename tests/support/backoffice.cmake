# The back-office stand-in: a real HTTP/HTTPS server on loopback, scripted per path.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(ombrix_test_backoffice ${CMAKE_CURRENT_LIST_DIR}/backoffice_standin.cpp)
target_include_directories(ombrix_test_backoffice PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrix_test_backoffice PUBLIC ombrix_test_support PRIVATE PkgConfig::CPP_HTTPLIB)
