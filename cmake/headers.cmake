# What each library lets others include. Sources write includes from the project root
# ("db/ado.h"), so a library's include directories are made of links in the build
# tree rather than the root itself:
#   private  <build>/include/private/<target>/<folder> -> the library's own folder,
#            seen by its own sources only;
#   public   <build>/include/public/<target>/<folder>/<header> -> each header listed,
#            seen by every target that links the library.
# A test that reads a private header for white-box testing adds
# $<TARGET_PROPERTY:<target>,TALLYPORT_PRIVATE_INCLUDE> to its own include
# directories, in its CMakeLists where a reader sees it.
#
#   tallyport_headers(<target> FOLDER <folder> PUBLIC <header path from the root>...)
function(tallyport_headers target)
  cmake_parse_arguments(arg "" "FOLDER" "PUBLIC" ${ARGN})
  set(private_dir ${CMAKE_BINARY_DIR}/include/private/${target})
  set(public_dir ${CMAKE_BINARY_DIR}/include/public/${target})
  file(REMOVE_RECURSE ${private_dir} ${public_dir})
  file(MAKE_DIRECTORY ${private_dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${arg_FOLDER} ${private_dir}/${arg_FOLDER} SYMBOLIC COPY_ON_ERROR)
  foreach(header IN LISTS arg_PUBLIC)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${target}: the public header ${header} does not exist")
    endif()
    get_filename_component(dir ${public_dir}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${public_dir}/${header} SYMBOLIC COPY_ON_ERROR)
  endforeach()
  target_include_directories(${target} PRIVATE ${private_dir} PUBLIC ${public_dir})
  set_target_properties(${target} PROPERTIES TALLYPORT_PRIVATE_INCLUDE ${private_dir})
endfunction()
