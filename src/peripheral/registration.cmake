# Registering a peripheral with the back office: Peripheral::RegisterDevice and its helpers.
add_library(ombrix_peripheral_registration registration.cpp)
target_include_directories(ombrix_peripheral_registration PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ombrix_peripheral_registration
  PUBLIC ombrix_peripheral ombrix_backoffice ombrix_config ombrix_platform)
