# The product library: every .cpp under src/ except the executable's main.cpp. Subsystems live in their
# own directories (src/<subsystem>/); new files are picked up without editing this list.
file(GLOB_RECURSE CORVANE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(REMOVE_ITEM CORVANE_SOURCES ${PROJECT_SOURCE_DIR}/src/main.cpp)

# Libraries of the product, each behind one wrapper of ours.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

set(CORVANE_LIBS
  PkgConfig::RE2 PkgConfig::LIBSSH PkgConfig::CURL PkgConfig::YAMLCPP PkgConfig::LIBARCHIVE
  PkgConfig::GRPCPP PkgConfig::PROTOBUF OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)

# Generated protobuf/gRPC sources for every .proto under src/etcd/proto/ (added to the library).
file(GLOB CORVANE_PROTOS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/etcd/proto/*.proto)
set(CORVANE_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${CORVANE_PROTO_OUT})
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
foreach(proto ${CORVANE_PROTOS})
  get_filename_component(stem ${proto} NAME_WE)
  set(outs ${CORVANE_PROTO_OUT}/${stem}.pb.cc ${CORVANE_PROTO_OUT}/${stem}.pb.h
           ${CORVANE_PROTO_OUT}/${stem}.grpc.pb.cc ${CORVANE_PROTO_OUT}/${stem}.grpc.pb.h)
  add_custom_command(OUTPUT ${outs}
    COMMAND ${PROTOC} -I ${PROJECT_SOURCE_DIR}/src/etcd/proto --cpp_out=${CORVANE_PROTO_OUT}
            --grpc_out=${CORVANE_PROTO_OUT} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${proto}
    DEPENDS ${proto})
  list(APPEND CORVANE_SOURCES ${CORVANE_PROTO_OUT}/${stem}.pb.cc ${CORVANE_PROTO_OUT}/${stem}.grpc.pb.cc)
endforeach()
