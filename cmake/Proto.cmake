# All .proto files under velorin/ are compiled into one static library. Import
# paths are relative to velorin/ ("service/err/err.proto").
set(RELVANE_PROTO_ROOT ${CMAKE_SOURCE_DIR}/velorin)
set(RELVANE_PROTO_OUT ${CMAKE_BINARY_DIR}/gen)
file(GLOB_RECURSE RELVANE_PROTOS CONFIGURE_DEPENDS ${RELVANE_PROTO_ROOT}/*.proto)
file(MAKE_DIRECTORY ${RELVANE_PROTO_OUT})
# Our own plugin writes, next to the generated code, <base>.impl.pb.h (each
# service's implementation interface, without gRPC's headers) and
# <base>.svc.pb.h/.cc (its forwarding adapter).
set(RELVANE_SERVICE_PLUGIN ${CMAKE_SOURCE_DIR}/cmake/protoc_gen_service.py)
# protoc leaves a package component that is a C++ keyword (qnex.operator) as
# it is; this renames it with a trailing underscore in the generated code.
set(RELVANE_KEYWORD_FIX ${CMAKE_SOURCE_DIR}/cmake/protoc_keywords.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(RELVANE_PROTO_SRCS)
set(RELVANE_GRPC_SRCS)
set(RELVANE_SERVICE_HDRS)
foreach(proto ${RELVANE_PROTOS})
  file(RELATIVE_PATH rel ${RELVANE_PROTO_ROOT} ${proto})
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  set(pb_cc ${RELVANE_PROTO_OUT}/${base}.pb.cc)
  set(pb_h ${RELVANE_PROTO_OUT}/${base}.pb.h)
  set(grpc_cc ${RELVANE_PROTO_OUT}/${base}.grpc.pb.cc)
  set(grpc_h ${RELVANE_PROTO_OUT}/${base}.grpc.pb.h)
  set(impl_h ${RELVANE_PROTO_OUT}/${base}.impl.pb.h)
  set(svc_h ${RELVANE_PROTO_OUT}/${base}.svc.pb.h)
  set(svc_cc ${RELVANE_PROTO_OUT}/${base}.svc.pb.cc)
  add_custom_command(
    OUTPUT ${pb_cc} ${pb_h} ${grpc_cc} ${grpc_h} ${impl_h} ${svc_h} ${svc_cc}
    COMMAND protobuf::protoc
      --proto_path=${RELVANE_PROTO_ROOT}
      --cpp_out=${RELVANE_PROTO_OUT}
      --grpc_out=${RELVANE_PROTO_OUT}
      --service_out=${RELVANE_PROTO_OUT}
      --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
      --plugin=protoc-gen-service=${RELVANE_SERVICE_PLUGIN}
      ${proto}
    COMMAND ${Python3_EXECUTABLE} ${RELVANE_KEYWORD_FIX} ${pb_cc} ${pb_h} ${grpc_cc} ${grpc_h}
    DEPENDS ${proto} protobuf::protoc gRPC::grpc_cpp_plugin ${RELVANE_SERVICE_PLUGIN} ${RELVANE_KEYWORD_FIX}
    COMMENT "protoc ${rel}")
  list(APPEND RELVANE_PROTO_SRCS ${pb_cc})
  list(APPEND RELVANE_GRPC_SRCS ${grpc_cc} ${svc_cc})
  list(APPEND RELVANE_SERVICE_HDRS ${impl_h} ${svc_h})
endforeach()

add_library(relvane_api STATIC ${RELVANE_PROTO_SRCS} ${RELVANE_GRPC_SRCS} ${RELVANE_SERVICE_HDRS}
            ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(relvane_api SYSTEM PUBLIC ${RELVANE_PROTO_OUT})
# The adapters open a call scope (util/thread/call.h, header-only).
target_include_directories(relvane_api PRIVATE ${CMAKE_SOURCE_DIR})
# ... and answer and log a call's end through relvane_util, the lowest layer.
target_link_libraries(relvane_api PUBLIC gRPC::grpc++ protobuf::libprotobuf relvane_util)
# The generated service stubs are heavy to compile and do not clash when
# built together; message code (.pb.cc) does, so it stays out of the unity batch.
set_source_files_properties(${RELVANE_PROTO_SRCS} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_target_properties(relvane_api PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
