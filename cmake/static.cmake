# The self-contained executable (CORVANE_STATIC): every library is linked from its static archive, with
# the archives it needs in turn. Debian ships static archives of our libraries except three:
# scripts/static-deps builds libcurl and libssh (with only the features we use) and {fmt} from Debian's
# source, and CMAKE_LIBRARY_PATH points at them, so they are found before the system's. Compilation is
# the same as in the developer build (the installed headers of the same versions, the same flags), so
# the objects are the same and a compiler cache shares them; only the link differs.
set(CORVANE_FMT fmt::fmt)
if(NOT CORVANE_STATIC)
  return()
endif()
find_library(CORVANE_FMT_ARCHIVE NAMES libfmt.a REQUIRED)
set_target_properties(fmt::fmt PROPERTIES IMPORTED_LOCATION ${CORVANE_FMT_ARCHIVE}
                                          IMPORTED_LOCATION_NONE ${CORVANE_FMT_ARCHIVE})

# The imported targets already name the modules' own archives; add what each archive needs in turn
# (pkg-config --static). A library named there that has no static archive on this machine is left out:
# if any of its symbols were needed, the link would fail, so nothing is dropped silently.
set(static_extra)
foreach(module RE2 LIBSSH CURL YAMLCPP LIBARCHIVE GRPCPP PROTOBUF)
  foreach(lib ${${module}_STATIC_LIBRARIES})
    if(lib IN_LIST static_extra OR lib MATCHES "^(pthread|dl|rt|m|c|gcc|gcc_s)$")
      continue()
    endif()
    find_library(CORVANE_STATIC_${lib} NAMES lib${lib}.a HINTS ${${module}_STATIC_LIBRARY_DIRS})
    if(CORVANE_STATIC_${lib})
      list(APPEND static_extra ${lib})
      list(APPEND CORVANE_LIBS ${CORVANE_STATIC_${lib}})
    endif()
  endforeach()
endforeach()
# Archives refer to each other in both directions (grpc and abseil, libssl and libcrypto).
list(PREPEND CORVANE_LIBS -Wl,--start-group)
list(APPEND CORVANE_LIBS OpenSSL::SSL OpenSSL::Crypto -Wl,--end-group ${CMAKE_DL_LIBS})
