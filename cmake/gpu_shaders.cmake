# The compute shaders of the GPU layer (src/nn/shaders/*.comp): compiled with glslc into SPIR-V,
# checked with spirv-val, and built into qrv_nn_core as arrays of words. The Vulkan headers are
# needed at build time only: the library opens libvulkan.so.1 at run time.
find_program(QRV_GLSLC glslc REQUIRED)
find_program(QRV_SPIRV_VAL spirv-val REQUIRED)
find_path(QRV_VULKAN_INCLUDE vulkan/vulkan.h REQUIRED)
set(QRV_SPIRV_ENV vulkan1.2)

file(GLOB QRV_SHADER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/nn/shaders/*.comp)
set(QRV_SHADER_DIR ${CMAKE_BINARY_DIR}/shaders)
file(MAKE_DIRECTORY ${QRV_SHADER_DIR})
set(qrv_shader_outputs)
set(QRV_SHADER_SPV)
foreach(src ${QRV_SHADER_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  set(spv ${QRV_SHADER_DIR}/${name}.spv)
  set(inc ${QRV_SHADER_DIR}/${name}.spv.inc)
  add_custom_command(
    OUTPUT ${spv} ${inc}
    COMMAND ${QRV_GLSLC} --target-env=${QRV_SPIRV_ENV} -O -Werror -I ${CMAKE_SOURCE_DIR}/src/nn/shaders -o ${spv} ${src}
    COMMAND ${QRV_SPIRV_VAL} --target-env ${QRV_SPIRV_ENV} ${spv}
    COMMAND ${QRV_GLSLC} --target-env=${QRV_SPIRV_ENV} -O -Werror -mfmt=c -I ${CMAKE_SOURCE_DIR}/src/nn/shaders -o ${inc} ${src}
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/src/nn/shaders/common.glsl
    COMMENT "glslc + spirv-val ${name}.comp"
    VERBATIM)
  list(APPEND qrv_shader_outputs ${inc})
  list(APPEND QRV_SHADER_SPV ${spv})
endforeach()
add_custom_target(qrv_gpu_shaders DEPENDS ${qrv_shader_outputs})
add_dependencies(qrv_nn_core qrv_gpu_shaders)
target_include_directories(qrv_nn_core PRIVATE ${QRV_SHADER_DIR})
target_include_directories(qrv_nn_core PUBLIC ${QRV_VULKAN_INCLUDE})
target_link_libraries(qrv_nn_core PUBLIC ${CMAKE_DL_LIBS})

# Every shader passes spirv-val (also checked above at build time).
function(qrv_gpu_shader_tests)
  foreach(spv ${QRV_SHADER_SPV})
    get_filename_component(name ${spv} NAME_WE)
    add_test(NAME nn.spirv_val.${name} COMMAND ${QRV_SPIRV_VAL} --target-env ${QRV_SPIRV_ENV} ${spv})
    set_tests_properties(nn.spirv_val.${name} PROPERTIES LABELS nn)
  endforeach()
endfunction()
