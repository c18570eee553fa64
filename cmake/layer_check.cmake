# Proves at configure time that the layers are held apart: a source compiled
# with a layer's include folders finds that layer's own headers, and does not
# find a header of a layer above it. Each probe is one small source that
# includes one header; a probe that should fail and compiles stops the
# configure, as does a probe that should compile and does not (the check
# itself would then prove nothing).

set(QK_LAYER_CHECK_DIR ${CMAKE_BINARY_DIR}/layer_check)

# qk_layer_probe(<name> <expect: FOUND|NOT_FOUND> <header> <include dirs...>)
function(qk_layer_probe name expect header)
  set(src ${QK_LAYER_CHECK_DIR}/${name}.cpp)
  file(WRITE ${src} "#include \"${header}\"\nint main() { return 0; }\n")
  try_compile(compiled ${QK_LAYER_CHECK_DIR}/${name}
    SOURCES ${src}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${ARGN}"
    CXX_STANDARD 20
    OUTPUT_VARIABLE log)
  if(expect STREQUAL "FOUND" AND NOT compiled)
    message(FATAL_ERROR "layer check ${name}: ${header} should compile in its own layer:\n${log}")
  elseif(expect STREQUAL "NOT_FOUND" AND compiled)
    message(FATAL_ERROR "layer check ${name}: ${header} compiled below its layer")
  endif()
endfunction()

# Own layer: found.
qk_layer_probe(model_sees_model FOUND "cmodel_memory.h" ${QK_MODEL_INCLUDE_DIRS})
qk_layer_probe(fwbase_sees_fwbase FOUND "firmware_runtime.h" ${QK_FWBASE_INCLUDE_DIRS})
# The upward includes this layering removed: none compiles.
qk_layer_probe(model_includes_profiler NOT_FOUND "firmware_profile.h" ${QK_MODEL_INCLUDE_DIRS})
qk_layer_probe(model_includes_fw_loop NOT_FOUND "firmware_runtime.h" ${QK_MODEL_INCLUDE_DIRS})
qk_layer_probe(fwbase_includes_router NOT_FOUND "api_route.h" ${QK_FWBASE_INCLUDE_DIRS})
qk_layer_probe(fwbase_includes_kernel NOT_FOUND "tpu_kernel.h" ${QK_FWBASE_INCLUDE_DIRS})
qk_layer_probe(kernel_includes_core NOT_FOUND "api_route.h" ${QK_KERNEL_INCLUDE_DIRS})
qk_layer_probe(spec_includes_model NOT_FOUND "cmodel_memory.h" ${QK_SPEC_INCLUDE_DIRS})
# The firmware core reaches the model's memories through the kernel interface.
qk_layer_probe(core_sees_kernel_node FOUND "tpu_node.h" ${QK_CORE_INCLUDE_DIRS})
qk_layer_probe(core_includes_model_memory NOT_FOUND "cmodel_memory.h" ${QK_CORE_INCLUDE_DIRS})
message(STATUS "Layer check: no layer finds a header of a layer above it")
