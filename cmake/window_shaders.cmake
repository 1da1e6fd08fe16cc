# The shaders of the viewer's Vulkan window renderer (src/app/platform/shaders/*.vert, *.frag):
# compiled with glslc into SPIR-V, checked with spirv-val and built into qrv_app as arrays of
# words, as cmake/gpu_shaders.cmake does for the compute shaders (whose tools it finds).
file(GLOB QRV_WINDOW_SHADER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/platform/shaders/*.vert
     ${CMAKE_SOURCE_DIR}/src/app/platform/shaders/*.frag)
set(QRV_WINDOW_SHADER_DIR ${CMAKE_BINARY_DIR}/shaders/app)
file(MAKE_DIRECTORY ${QRV_WINDOW_SHADER_DIR})
set(qrv_window_shader_outputs)
foreach(src ${QRV_WINDOW_SHADER_SOURCES})
  get_filename_component(name ${src} NAME)
  set(spv ${QRV_WINDOW_SHADER_DIR}/${name}.spv)
  set(inc ${QRV_WINDOW_SHADER_DIR}/${name}.spv.inc)
  add_custom_command(
    OUTPUT ${spv} ${inc}
    COMMAND ${QRV_GLSLC} --target-env=vulkan1.0 -O -Werror -o ${spv} ${src}
    COMMAND ${QRV_SPIRV_VAL} --target-env vulkan1.0 ${spv}
    COMMAND ${QRV_GLSLC} --target-env=vulkan1.0 -O -Werror -mfmt=c -o ${inc} ${src}
    DEPENDS ${src}
    COMMENT "glslc + spirv-val ${name}"
    VERBATIM)
  list(APPEND qrv_window_shader_outputs ${inc})
  add_test(NAME app.spirv_val.${name} COMMAND ${QRV_SPIRV_VAL} --target-env vulkan1.0 ${spv})
  set_tests_properties(app.spirv_val.${name} PROPERTIES LABELS app)
endforeach()
add_custom_target(qrv_window_shaders DEPENDS ${qrv_window_shader_outputs})
add_dependencies(qrv_app qrv_window_shaders)
target_include_directories(qrv_app PRIVATE ${QRV_WINDOW_SHADER_DIR} ${QRV_VULKAN_INCLUDE})
