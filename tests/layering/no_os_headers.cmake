# Fails when a source of the given folder (DIR) includes an operating-system header: the disc
# formats reach the system only through src/host.
file(GLOB sources ${DIR}/*.cpp ${DIR}/*.hpp)
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^#include <")
  foreach(line IN LISTS includes)
    if(line MATCHES "<(unistd|fcntl|dirent|io|windows|winbase|pthread|signal|sys/[a-z_]+)\\.h>")
      message(FATAL_ERROR "${source}: ${line}")
    endif()
  endforeach()
endforeach()
