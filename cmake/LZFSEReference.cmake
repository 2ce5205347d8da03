# The reference LZFSE library from the shared peers folder (NL_SHARED_DIR, found in Nightloom.cmake),
# compiled from its C sources into a small static library for interoperability tests and
# side-by-side benchmarks only: never linked into the program. Absent peers leave NL_HAVE_LZFSE_REFERENCE unset, and the tests
# that need the library skip.
set(NL_LZFSE_REFERENCE_DIR "${NL_SHARED_DIR}/peers/lzfse/src")

function(nl_lzfse_reference_library)
    if(TARGET nl_lzfse_reference OR NOT EXISTS "${NL_LZFSE_REFERENCE_DIR}/lzfse.h")
        return()
    endif()
    set(sources lzfse_decode.c lzfse_decode_base.c lzfse_encode.c lzfse_encode_base.c lzfse_fse.c
                lzvn_decode_base.c lzvn_encode_base.c)
    list(TRANSFORM sources PREPEND "${NL_LZFSE_REFERENCE_DIR}/")
    add_library(nl_lzfse_reference STATIC ${sources})
    set_target_properties(nl_lzfse_reference PROPERTIES LINKER_LANGUAGE C C_STANDARD 11 C_EXTENSIONS ON)
    # Someone else's code: its warnings are not ours to mend.
    target_compile_options(nl_lzfse_reference PRIVATE -w)
    target_include_directories(nl_lzfse_reference SYSTEM INTERFACE "${NL_LZFSE_REFERENCE_DIR}")
    target_compile_definitions(nl_lzfse_reference INTERFACE NL_HAVE_LZFSE_REFERENCE=1)
endfunction()
