# Compiler launcher, linker and sanitizer set-up shared by every target.
find_program(QS_CCACHE ccache)
if(QS_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QS_CCACHE})
endif()

find_program(QS_MOLD mold)
if(QS_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)
# Every file is compiled as threaded code, not only those of packages that
# link the thread library: -pthread defines _REENTRANT, and a precompiled
# header serves only files that agree with it on that macro.
add_compile_options(-pthread)
add_link_options(-pthread)

# Thin archives: a static library points at its objects instead of holding a
# second copy of them. The libraries are never installed, so nothing needs them
# self-contained, and the build tree is half a gigabyte smaller.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

if(QS_SANITIZE)
  # Every undefined-behaviour check but three. The null and alignment checks
  # guard each member access and reference binding; at -O0 they nearly double
  # the compile time of the sanitized build and its objects' size. A null
  # access still stops the run (AddressSanitizer reports the fault with its
  # stack), and a misaligned access does no harm on the machines this runs on.
  # The pointer-overflow check guards every pointer and iterator step against
  # wrapping around the address space, an eighth of the instrumented code; an
  # access through a pointer stepped out of its object is still caught by
  # AddressSanitizer. A double converted to an integer that cannot hold it is
  # checked too, which the undefined-behaviour group leaves out: request bodies,
  # frames and stored JSON carry their numbers as doubles.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize=null,alignment,pointer-overflow
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined)
  # Test files are compiled without instrumentation (see qs_uninstrumented), so
  # the compiler's own __SANITIZE_ADDRESS__ does not tell them that the program
  # runs under the sanitizers; this does.
  add_compile_definitions(QS_SANITIZED_BUILD=1)
  # The undefined-behaviour checks keep a source-location record per check, each
  # holding pointers; in a position-independent program every one of those
  # pointers is also a dynamic relocation. A fixed-address test program resolves
  # them at link time, which takes a third off every sanitized binary.
  add_link_options(-no-pie)
endif()
