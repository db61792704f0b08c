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

if(QS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
