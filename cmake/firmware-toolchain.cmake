# Cross toolchain for the firmware target: clang for x86_64 PE/COFF, linked by lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
find_program(ZQ_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(ZQ_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(CMAKE_CXX_COMPILER ${ZQ_CLANGXX})
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_LINKER ${ZQ_LLD_LINK})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo /nodefaultlib /machine:x64 <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_FLAGS_INIT "")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "")
set(CMAKE_EXECUTABLE_SUFFIX ".efi")
# Header dependencies: the generic platform sets no depfile flags, so without these a changed
# header would leave stale objects behind.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
set(CMAKE_CXX_DEPENDS_USE_COMPILER TRUE)
