# Registering a peripheral with the back office: Peripheral::RegisterDevice and its helpers.
# Peripheral::GetQueue comes from ombrix_peripheral wherever that target is built.
add_library(ombrix_peripheral_registration registration.cpp)
target_include_directories(ombrix_peripheral_registration PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ombrix_peripheral_registration
  PUBLIC ombrix_backoffice ombrix_config ombrix_platform $<TARGET_NAME_IF_EXISTS:ombrix_peripheral>)
