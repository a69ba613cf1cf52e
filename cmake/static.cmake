# The self-contained executable (CORVANE_STATIC): every library is linked from its static archive, with
# the archives it needs in turn. Debian ships static archives of all our libraries except two whose
# Debian builds pull in libraries without one (Kerberos GSSAPI, LDAP, RTMP, ...): libcurl and libssh are
# built from Debian's source with only the features we use (scripts/static-deps) and found first through
# CMAKE_PREFIX_PATH. {fmt} has no static archive in Debian and is used header-only.
if(NOT CORVANE_STATIC)
  set(CORVANE_FMT fmt::fmt)
  return()
endif()
set(CORVANE_FMT fmt::fmt-header-only)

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
