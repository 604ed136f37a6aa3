# Fails when the zivora_ libraries depend on each other in a circle, when a
# library links one of a higher layer, a service links a library of another
# service or a service other than the table's links a library of the table's
# floors, when a file of src/ lies in no library's folder or a target
# compiles a file of another library's folder (or none compiles a source
# file), when a file includes a header of a library that the target
# compiling it does not reach through the libraries it links, or names a
# header of src/ otherwise than by its path from src/ in quotes, when one
# namespace is defined on two floors, and when a run finds nothing to check.
# The includes are read twice: as the files' lines, and as what the compiler
# read for each unit of the build (ninja's log of its dependency files); the
# namespaces as the files' text and as the names each library's archive
# defines. Run as a script, after the build:
#   cmake -D GRAPH=<file> [-D FOLDERS=<file> -D LAYERS=<file>
#   -D TARGET_SOURCES=<file> -D SOURCES=<src> -D ARCHIVES=<file> -D NM=<nm>
#   -D CXX=<compiler> -D NINJA=<ninja> -D BUILD=<build tree> [plants]]
#   -P library_layers.cmake
# where each line of GRAPH names a target and then the zivora_ libraries it
# links, each line of FOLDERS names a library and its folder below SOURCES,
# each line of TARGET_SOURCES names a target and the files of SOURCES it
# compiles, each line of ARCHIVES a library and its archive, and LAYERS
# lists the top folders of SOURCES from the bottom layer up, one a line. To
# try the check itself, PLANT="<file> <header>" adds an include to a file
# (in angle brackets when written "<header>"; a file that does not exist
# joins the sources of its folder's library), PLANT_LINK="<library>
# <library>" adds a link to the graph, PLANT_SOURCE="<target> <file>" a file
# to a target's sources, PLANT_UNLISTED=<file> takes a file out of every
# target's sources, PLANT_NAMESPACE="<file> <opening>" appends a namespace
# opened as written (for instance "namespace zivora { namespace center {")
# and a definition in it to a file, PLANT_UNIT="<file> <source> [<option>]"
# adds <source>, preprocessed by CXX, as a unit compiling <file>, and
# PLANT_OBJECT="<library> <source>" adds <source>, compiled by CXX, to the
# library's archive.
cmake_minimum_required(VERSION 3.25)
if(NOT GRAPH)
  message(FATAL_ERROR "GRAPH: the library graph file")
endif()
file(STRINGS "${GRAPH}" lines)
if(NOT lines)
  message(FATAL_ERROR "No library in the graph:\n  ${GRAPH}")
endif()
set(libraries "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" line "${line}")
  list(POP_FRONT line library)
  list(APPEND libraries ${library})
  set(links_${library} ${line})
endforeach()
if(PLANT_LINK)
  string(REPLACE " " ";" plant "${PLANT_LINK}")
  list(GET plant 0 library)
  list(GET plant 1 link)
  list(APPEND links_${library} ${link})
endif()

# Takes away, until none is left, a library that nothing left links (a top)
# or that links nothing left (a bottom); what stays lies on a circle or
# between two.
set(left ${libraries})
set(changed TRUE)
while(changed)
  set(changed FALSE)
  set(linked "")
  foreach(library IN LISTS left)
    foreach(link IN LISTS links_${library})
      if(link IN_LIST left)
        list(APPEND linked ${link})
      endif()
    endforeach()
  endforeach()
  foreach(library IN LISTS left)
    set(bottom TRUE)
    foreach(link IN LISTS links_${library})
      if(link IN_LIST left)
        set(bottom FALSE)
      endif()
    endforeach()
    if(bottom OR NOT library IN_LIST linked)
      list(REMOVE_ITEM left ${library})
      set(changed TRUE)
    endif()
  endforeach()
endwhile()

if(left)
  set(report "")
  foreach(library IN LISTS left)
    set(circle "")
    foreach(link IN LISTS links_${library})
      if(link IN_LIST left)
        list(APPEND circle ${link})
      endif()
    endforeach()
    list(JOIN circle " " circle)
    string(APPEND report "\n  ${library} -> ${circle}")
  endforeach()
  message(FATAL_ERROR "These libraries depend on each other in a circle:${report}\n"
                      "Put what the lower ones call back in a library below them.")
endif()
list(LENGTH libraries count)
message(STATUS "${count} libraries, no circle among them")

if(NOT FOLDERS)
  return()
endif()

# One library per folder: a header's folder names the library it belongs to.
file(STRINGS "${FOLDERS}" lines)
if(NOT lines)
  message(FATAL_ERROR "No library folder in the list of folders:\n  ${FOLDERS}")
endif()
set(placed "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" line "${line}")
  list(GET line 0 library)
  list(GET line 1 folder)
  if(DEFINED library_in_${folder})
    message(FATAL_ERROR "${folder} holds two libraries: ${library_in_${folder}} and ${library}")
  endif()
  set(library_in_${folder} ${library})
  set(folder_of_${library} ${folder})
  list(APPEND placed ${library})
endforeach()

# A library's layer is the top folder it lies in. The services' layer is a
# floor of leaves: its second folder names a service, and what two services
# share lies in a library below both.
file(STRINGS "${LAYERS}" layers)
set(leaf_layer services)
foreach(library IN LISTS placed)
  string(REPLACE "/" ";" parts "${folder_of_${library}}")
  list(GET parts 0 layer)
  list(FIND layers ${layer} rank)
  if(rank LESS 0)
    message(FATAL_ERROR "${folder_of_${library}} of ${library} lies in no layer of ${LAYERS}")
  endif()
  set(layer_of_${library} ${layer})
  set(rank_of_${library} ${rank})
  set(service_of_${library} "")
  list(LENGTH parts depth)
  if(layer STREQUAL leaf_layer AND depth GREATER 1)
    list(GET parts 1 service)
    set(service_of_${library} ${leaf_layer}/${service})
  endif()
endforeach()

# The table's components and the Store that builds them are the table
# service's own floors: another service takes what it shares with the table
# from a library below them, so that none reaches the Store's state.
set(table_floors table assembly)
set(table_service ${leaf_layer}/table)

set(report "")
foreach(library IN LISTS placed)
  foreach(link IN LISTS links_${library})
    if(NOT link IN_LIST placed)
      continue()  # a library of the tests
    endif()
    if(rank_of_${link} GREATER rank_of_${library})
      string(APPEND report "\n  ${library} of ${layer_of_${library}} links ${link} "
                           "of the higher layer ${layer_of_${link}}")
    elseif(service_of_${library} AND service_of_${link}
           AND NOT service_of_${library} STREQUAL service_of_${link})
      string(APPEND report "\n  ${library} of ${service_of_${library}} links ${link} "
                           "of the other service ${service_of_${link}}")
    elseif(service_of_${library} AND NOT service_of_${library} STREQUAL table_service
           AND layer_of_${link} IN_LIST table_floors)
      string(APPEND report "\n  ${library} of ${service_of_${library}} links ${link} "
                           "of ${layer_of_${link}}, on which only ${table_service} builds")
    endif()
  endforeach()
endforeach()
if(report)
  message(FATAL_ERROR "Links against the layers:${report}\n"
                      "Move what both use into a library below them both; only app/ links "
                      "services, and only the table service the table's components.")
endif()
list(LENGTH placed count)
message(STATUS "${count} library folders, every link on its own layer or below, no service "
               "linking another")

# What each target reaches through its links.
foreach(library IN LISTS libraries)
  set(reached "")
  set(pending ${links_${library}})
  while(pending)
    list(POP_FRONT pending link)
    if(NOT link IN_LIST reached)
      list(APPEND reached ${link})
      list(APPEND pending ${links_${link}})
    endif()
  endwhile()
  set(reaches_${library} ${reached})
endforeach()

# The files read are those the targets compile and the headers beside them
# in their libraries' folders; every other file of src/ is a fault: one in a
# folder that holds no library escapes every check, and a source file that no
# target compiles is dead. A target compiles only files of its own folder
# (an executable: of a library it links), so that a file's folder names the
# library whose links it may use.
set(header_pattern "\\.(h|hh|hpp|hxx|inc|ipp|tcc)$")
file(GLOB_RECURSE present RELATIVE ${SOURCES} ${SOURCES}/*.h ${SOURCES}/*.hh ${SOURCES}/*.hpp
     ${SOURCES}/*.hxx ${SOURCES}/*.inc ${SOURCES}/*.ipp ${SOURCES}/*.tcc ${SOURCES}/*.cpp
     ${SOURCES}/*.cc ${SOURCES}/*.cxx)
if(NOT present)
  message(FATAL_ERROR "No file to check in the source folder:\n  ${SOURCES}")
endif()
if(NOT TARGET_SOURCES)
  message(FATAL_ERROR "TARGET_SOURCES: the files each target compiles")
endif()
file(STRINGS "${TARGET_SOURCES}" lines)
set(compiled "")
# `source` is compiled by `compiling_target`: `compiled` lists each source
# once, `compilers_<source>` the targets that compile it.
macro(note_compiler source compiling_target)
  string(MAKE_C_IDENTIFIER "${source}" key)
  if(NOT DEFINED compilers_${key})
    set(compilers_${key} "")
    list(APPEND compiled ${source})
  endif()
  list(APPEND compilers_${key} ${compiling_target})
endmacro()
set(compiling_targets "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" line "${line}")
  list(POP_FRONT line target)
  list(APPEND compiling_targets ${target})
  foreach(file IN LISTS line)
    note_compiler(${file} ${target})
  endforeach()
endforeach()
if(NOT compiled)
  message(FATAL_ERROR "No target compiles a file of src/ by the list of sources:\n  "
                      "${TARGET_SOURCES}")
endif()

# A plant "<file> <what>" of src/: a file that does not exist joins the tree
# as a source of its folder's library, as a developer adding it would make it.
macro(read_plant plant file_var what_var)
  set(${file_var} "")
  set(${what_var} "")
  if(${plant})
    string(FIND "${${plant}}" " " space_at)
    string(SUBSTRING "${${plant}}" 0 ${space_at} ${file_var})
    math(EXPR space_at "${space_at} + 1")
    string(SUBSTRING "${${plant}}" ${space_at} -1 ${what_var})
    if(NOT ${${file_var}} IN_LIST present)
      list(APPEND present ${${file_var}})
      get_filename_component(plant_folder ${${file_var}} DIRECTORY)
      string(MAKE_C_IDENTIFIER "${${file_var}}" key)
      if(library_in_${plant_folder} AND NOT ${${file_var}} MATCHES "${header_pattern}")
        set(compilers_${key} ${library_in_${plant_folder}})
        list(APPEND compiled ${${file_var}})
      endif()
    endif()
  endif()
endmacro()
read_plant(PLANT planted_file planted_include)
read_plant(PLANT_NAMESPACE planted_namespace_file planted_namespace)
if(PLANT_SOURCE)
  string(REPLACE " " ";" plant "${PLANT_SOURCE}")
  list(GET plant 0 target)
  list(GET plant 1 file)
  note_compiler(${file} ${target})
endif()
if(PLANT_UNLISTED)
  list(REMOVE_ITEM compiled ${PLANT_UNLISTED})
  string(MAKE_C_IDENTIFIER "${PLANT_UNLISTED}" key)
  unset(compilers_${key})
endif()

set(report "")
set(files "")
foreach(file IN LISTS present compiled)
  if(file IN_LIST files)
    continue()
  endif()
  list(APPEND files ${file})
  get_filename_component(folder ${file} DIRECTORY)
  set(owner ${library_in_${folder}})
  string(MAKE_C_IDENTIFIER "${file}" key)
  if(NOT owner)
    string(APPEND report "\n  ${file} lies in ${folder}/, which holds no library")
  elseif(NOT file IN_LIST present)
    string(APPEND report "\n  ${file}, compiled into ${compilers_${key}}, is not a file of "
                         "${SOURCES}")
  elseif(NOT DEFINED compilers_${key})
    if(file MATCHES "${header_pattern}")
      set(compilers_${key} ${owner})  # a header beside its library's sources
    else()
      string(APPEND report "\n  ${file} lies in the folder of ${owner}, which does not "
                           "compile it")
    endif()
  endif()
  set(libraries_compiling "")
  foreach(target IN LISTS compilers_${key})
    if(target IN_LIST placed)
      list(APPEND libraries_compiling ${target})
      if(owner AND NOT target STREQUAL owner)
        string(APPEND report "\n  ${file}, compiled into ${target}, lies in the folder of "
                             "${owner}")
      endif()
    elseif(owner AND NOT owner IN_LIST links_${target})
      string(APPEND report "\n  ${file}, compiled into ${target}, lies in the folder of "
                           "${owner}, which ${target} does not link")
    endif()
  endforeach()
  list(LENGTH libraries_compiling count)
  if(count GREATER 1)
    list(JOIN libraries_compiling " and " libraries_compiling)
    string(APPEND report "\n  ${file} is compiled into two libraries: ${libraries_compiling}")
  endif()
endforeach()
if(report)
  message(FATAL_ERROR "Files outside their libraries:${report}\n"
                      "Put each file in the folder of the library that compiles it, and list "
                      "each source file in that library's sources.")
endif()

# Each include follows the links of every target that compiles the file.
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  string(MAKE_C_IDENTIFIER "${file}" key)
  set(includes "")
  if(EXISTS ${SOURCES}/${file})
    file(STRINGS ${SOURCES}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  endif()
  if(PLANT AND file STREQUAL planted_file)
    if(planted_include MATCHES "^<")
      list(APPEND includes "#include ${planted_include}")
    else()
      list(APPEND includes "#include \"${planted_include}\"")
    endif()
  endif()
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${include}")
    if(include MATCHES "^[^<\"]*<")
      if(EXISTS ${SOURCES}/${header} AND NOT IS_DIRECTORY ${SOURCES}/${header})
        string(APPEND report "\n  ${file} includes <${header}>, a header of src/, in angle "
                             "brackets")
      endif()
      continue()  # a header of the system or of a library outside src/
    endif()
    if(header MATCHES "(^|/)\\.\\.?/" OR (NOT EXISTS ${SOURCES}/${header}
                                          AND EXISTS ${SOURCES}/${folder}/${header}))
      string(APPEND report "\n  ${file} includes \"${header}\" by a path relative to its own "
                           "folder")
      continue()
    endif()
    if(NOT EXISTS ${SOURCES}/${header})
      continue()  # a header of the system or of a library outside src/
    endif()
    get_filename_component(header_folder ${header} DIRECTORY)
    set(owner ${library_in_${header_folder}})
    if(NOT owner)
      string(APPEND report "\n  ${file} includes ${header}, which lies in no library's folder")
      continue()
    endif()
    foreach(target IN LISTS compilers_${key})
      if(NOT owner STREQUAL target AND NOT owner IN_LIST reaches_${target})
        string(APPEND report
               "\n  ${file} includes ${header} of ${owner}, which ${target} does not link")
      endif()
    endforeach()
  endforeach()
endforeach()
# What the compiler itself read for each unit: ninja's log of the
# dependency files of the build (every unit the build compiled: each
# target's unity units, the files kept out of them, every header compiled
# alone), and a planted unit preprocessed here. Unlike the lines read
# above, this sees an include however it is spelled (through a macro,
# after a comment, across a line continuation, through another include
# folder) and a header of any name. The headers of the shared precompiled
# header are not in it, which the lines read above cover.
set(units_read 0)
# Each run of the check and of its plants, which ctest runs side by side,
# writes its own scratch files.
string(SHA1 run_tag "${GRAPH}|${SOURCES}|${TARGET_SOURCES}|${PLANT}|${PLANT_LINK}|${PLANT_SOURCE}|${PLANT_UNLISTED}|${PLANT_NAMESPACE}|${PLANT_UNIT}|${PLANT_OBJECT}")
string(SUBSTRING "${run_tag}" 0 12 run_tag)
# Checks one unit's dependencies: `paths`, absolute, in the compiler's order,
# compiled into `unit_target` as `unit_name`. A header of another library
# is charged to the file of the target's own that brought it in: the last
# one before it, where the compiler lists each file once as it first reads
# it; once another library's header has come, the target's own headers that
# follow may be its includes, so only the next source file (a unity unit's
# next part) is charged again.
macro(check_unit_dependencies unit_target unit_name)
  math(EXPR units_read "${units_read} + 1")
  set(charged "${unit_name}")
  set(in_foreign FALSE)
  foreach(path IN LISTS paths)
    file(RELATIVE_PATH dependency ${SOURCES} ${path})
    get_filename_component(dependency_folder ${dependency} DIRECTORY)
    set(dependency_owner "${library_in_${dependency_folder}}")
    string(MAKE_C_IDENTIFIER "${dependency}" dependency_key)
    if(dependency_owner STREQUAL unit_target OR unit_target IN_LIST compilers_${dependency_key})
      if(NOT in_foreign OR NOT dependency MATCHES "${header_pattern}")
        set(charged ${dependency})
        set(in_foreign FALSE)
      endif()
      continue()
    endif()
    set(in_foreign TRUE)
    if(NOT dependency_owner)
      set(finding "\n  ${charged} includes ${dependency}, which lies in no library's folder")
    elseif(NOT dependency_owner IN_LIST reaches_${unit_target})
      string(CONCAT finding "\n  ${charged} includes ${dependency} of ${dependency_owner}, "
                    "which ${unit_target} does not link")
    else()
      continue()
    endif()
    # One line for each file and library: the first header, the one the
    # file names or the door through which the rest came.
    string(MAKE_C_IDENTIFIER "${charged}|${dependency_owner}|${unit_target}" finding_key)
    if(NOT DEFINED found_${finding_key})
      set(found_${finding_key} TRUE)
      string(FIND "${report}" "${finding}" known)
      if(known LESS 0)
        string(APPEND report "${finding}")
      endif()
    endif()
  endforeach()
endmacro()
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" sources_pattern "${SOURCES}/")
if(NOT NINJA OR NOT BUILD)
  message(FATAL_ERROR "NINJA and BUILD: the includes are read from the dependency log of a "
                      "Ninja build tree")
endif()
set(log ${CMAKE_CURRENT_BINARY_DIR}/library_layers_deps_${run_tag}.txt)
execute_process(COMMAND ${NINJA} -C ${BUILD} -t deps OUTPUT_FILE ${log}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ninja -t deps failed in ${BUILD}")
endif()
file(STRINGS ${log} lines REGEX "^[^ ]|^    ${sources_pattern}")
file(REMOVE ${log})
set(unit_target "")
set(paths "")
foreach(line IN LISTS lines)
  if(line MATCHES "^    (.*)$")
    if(unit_target)
      list(APPEND paths "${CMAKE_MATCH_1}")
    endif()
    continue()
  endif()
  if(unit_target)
    check_unit_dependencies(${unit_target} ${unit_target})
  endif()
  set(paths "")
  set(unit_target "")
  # The target of a unit is named by its object's folder, <target>.dir; a
  # header compiled alone is one of its library's. The targets that compile
  # files of src/ are checked; the tests' own libraries are not.
  if(line MATCHES "/?([^/]+)\\.dir/[^ ]*\\.o: ")
    string(REGEX REPLACE "^header_check_" "" unit_target "${CMAKE_MATCH_1}")
    if(NOT unit_target IN_LIST compiling_targets)
      set(unit_target "")
    endif()
  endif()
endforeach()
if(unit_target)
  check_unit_dependencies(${unit_target} ${unit_target})
endif()
if(units_read EQUAL 0)
  message(FATAL_ERROR "No unit of a library in the dependency log of ${BUILD}: build the tree "
                      "before the check")
endif()
# PLANT_UNIT="<file> <source> [<option>...]": <source> preprocessed as
# <file> of src/ would be, with src/ and the options as include folders.
if(PLANT_UNIT)
  string(REPLACE " " ";" plant "${PLANT_UNIT}")
  list(POP_FRONT plant planted_unit planted_source)
  get_filename_component(plant_folder ${planted_unit} DIRECTORY)
  execute_process(COMMAND ${CXX} -std=c++20 -M -MG -I${SOURCES} ${plant} -x c++ ${planted_source}
                  OUTPUT_VARIABLE made RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "The plant ${planted_source} does not preprocess:\n${why}")
  endif()
  string(REPLACE "\\\n" " " made "${made}")
  string(REGEX MATCHALL "${sources_pattern}[^ \n]+" paths "${made}")
  list(TRANSFORM paths REPLACE "^${sources_pattern}" "${SOURCES}/")
  string(MAKE_C_IDENTIFIER "${planted_unit}" key)
  set(compilers_${key} ${library_in_${plant_folder}})
  check_unit_dependencies(${library_in_${plant_folder}} ${planted_unit})
endif()
if(report)
  message(FATAL_ERROR "Files against the links:${report}\n"
                      "Name each header of src/ by its path from src/ in quotes, and link the "
                      "library of each header, or move what both use below them both.")
endif()
list(LENGTH files count)
message(STATUS "${count} files, each in its library's folder; every include of them and of the "
               "${units_read} units the compiler read follows the links")

# A namespace names where its code lives: each is defined on one floor, a
# layer or one service of the services' layer, so that a call site's
# qualifier tells the floor. A namespace counts as its top component below
# zivora (zivora::center::detail is zivora::center), however it is opened:
# "namespace zivora::center {" or "namespace zivora { namespace center {".
# A block of forward declarations only names a type of a lower floor and
# defines nothing. The root zivora:: holds the vocabulary platform and
# common share (errors, ASCII text).
set(space "[ \t\r\n]")
set(word "[A-Za-z_0-9]")
# Comments, string and character literals (raw ones too), which may hold
# braces or the word namespace, go first, each as a whole from its start.
set(raw_text "R\"${word}*\\(([^)]|\\)+[^)\"A-Za-z_0-9]|\\)+${word}+[^)\"A-Za-z_0-9])*\\)${word}*\"")
set(literal
    "${raw_text}|\"([^\"\\\\\n]|\\\\.)*\"|'([^'\\\\\n]|\\\\.)*'|//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/")
set(forward_only
    "namespace${space}+zivora(::[a-z_0-9]+)+${space}*{(${space}*(class|struct|enum${space}+class|enum)${space}+${word}+(${space}*:${space}*[A-Za-z_0-9:]+)?${space}*;)*${space}*}")
# The openings and braces in order; a word that merely ends in "namespace"
# is taken whole so that it opens nothing.
set(scope_token "${word}namespace|namespace${space}+[A-Za-z_0-9:]+${space}*{|namespace${space}*{|[{}]")
set(namespaces "")
set(report "")
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  set(library ${library_in_${folder}})
  set(content "")
  if(EXISTS ${SOURCES}/${file})
    file(READ ${SOURCES}/${file} content)
  endif()
  if(file STREQUAL planted_namespace_file)
    string(REGEX REPLACE "[^{]" "" closing "${planted_namespace}")
    string(REPLACE "{" "}" closing "${closing}")
    string(APPEND content "\n${planted_namespace}\nint planted;\n${closing}\n")
  endif()
  string(REGEX REPLACE "${literal}" " " content "${content}")
  string(REGEX REPLACE "${forward_only}" "" content "${content}")
  string(REGEX MATCHALL "${scope_token}" tokens "${content}")
  if(service_of_${library})
    set(floor ${service_of_${library}})
  else()
    set(floor ${layer_of_${library}})
  endif()
  # The scopes open at each token: a namespace's name, "-" for an anonymous
  # one (which adds no component) and "#" for any other brace.
  set(scopes "")
  set(paired TRUE)
  foreach(token IN LISTS tokens)
    if(token STREQUAL "}")
      if(NOT scopes)
        set(paired FALSE)
        break()
      endif()
      list(POP_BACK scopes)
    elseif(token STREQUAL "{")
      list(APPEND scopes "#")
    elseif(token MATCHES "^${word}namespace$")
      continue()
    elseif(token MATCHES "^namespace${space}*{$")
      list(APPEND scopes "-")
    else()
      string(REGEX REPLACE "^namespace${space}+([A-Za-z_0-9:]+)${space}*{$" "\\1" name "${token}")
      if(NOT "#" IN_LIST scopes)
        set(path ${scopes} ${name})
        list(REMOVE_ITEM path "-")
        list(JOIN path "::" path)
        string(REPLACE "::" ";" path "${path}")
        list(LENGTH path depth)
        list(GET path 0 root)
        if(root STREQUAL "zivora" AND depth GREATER 1)
          list(GET path 1 top)
          set(namespace zivora::${top})
          string(MAKE_C_IDENTIFIER "${namespace}" key)
          if(NOT DEFINED floors_${key})
            set(floors_${key} "")
            list(APPEND namespaces ${namespace})
          endif()
          if(NOT floor IN_LIST floors_${key})
            list(APPEND floors_${key} ${floor})
            set(where_${key}_${floor} ${folder})
          endif()
        endif()
      endif()
      list(APPEND scopes ${name})
    endif()
  endforeach()
  # A brace the reading above took wrongly would hide what follows it.
  if(scopes OR NOT paired)
    string(APPEND report "\n  ${file}: its braces do not pair up once comments and literals "
                         "are left out, so its namespaces cannot be told")
  endif()
endforeach()

# What the compiler defined: in each library's archive, the names that the
# library defines for others to call or read (nm's strong external
# symbols). These tell a definition's namespace however it was opened:
# inside extern "C++", through an inline namespace, by a qualified name on
# another floor (void zivora::app::f() {} in base/). Inline and template
# code, defined weakly wherever it is used, is not counted.
# PLANT_OBJECT="<library> <source>": <source> compiled as a file of <library>.
if(NOT ARCHIVES OR NOT NM)
  message(FATAL_ERROR "ARCHIVES and NM: each library's archive and the tool that lists its names")
endif()
file(STRINGS "${ARCHIVES}" lines)
set(objects "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" line "${line}")
  list(GET line 0 library)
  list(GET line 1 archive)
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "${library} is not built (${archive}): build the tree before the check")
  endif()
  list(APPEND objects ${archive})
  set(library_of_${archive} ${library})
endforeach()
if(PLANT_OBJECT)
  string(REPLACE " " ";" plant "${PLANT_OBJECT}")
  list(GET plant 0 library)
  list(GET plant 1 planted_source)
  get_filename_component(planted_object ${planted_source} NAME_WE)
  set(planted_object ${CMAKE_CURRENT_BINARY_DIR}/${planted_object}_${run_tag}.o)
  execute_process(COMMAND ${CXX} -std=c++20 -c -I${SOURCES} -o ${planted_object}
                          ${planted_source}
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "The plant ${planted_source} does not compile:\n${why}")
  endif()
  list(APPEND objects ${planted_object})
  set(library_of_${planted_object} ${library})
endif()
set(symbols ${CMAKE_CURRENT_BINARY_DIR}/library_layers_symbols_${run_tag}.txt)
execute_process(COMMAND ${NM} -A -C -g --defined-only ${objects} OUTPUT_FILE ${symbols}
                RESULT_VARIABLE failed)
if(PLANT_OBJECT)
  file(REMOVE ${planted_object})
endif()
if(failed)
  message(FATAL_ERROR "${NM} could not read the libraries' archives")
endif()
set(defined_pattern
    " [TDBR] (vtable for |typeinfo for |typeinfo name for |VTT for |guard variable for |non-virtual thunk to |virtual thunk to )*zivora::([a-z_0-9]+)::")
file(STRINGS ${symbols} lines REGEX "${defined_pattern}")
file(REMOVE ${symbols})
# "<archive>:<member>:<address> T <name>" to "<archive>|<namespace>".
list(TRANSFORM lines REPLACE "^([^:]+):.*${defined_pattern}.*$" "\\1|\\3")
list(REMOVE_DUPLICATES lines)
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" line "${line}")
  list(GET line 0 object)
  list(GET line 1 top)
  set(library ${library_of_${object}})
  if(NOT library)
    continue()
  endif()
  if(service_of_${library})
    set(floor ${service_of_${library}})
  else()
    set(floor ${layer_of_${library}})
  endif()
  set(namespace zivora::${top})
  string(MAKE_C_IDENTIFIER "${namespace}" key)
  if(NOT DEFINED floors_${key})
    set(floors_${key} "")
    list(APPEND namespaces ${namespace})
  endif()
  if(NOT floor IN_LIST floors_${key})
    list(APPEND floors_${key} ${floor})
    set(where_${key}_${floor} ${folder_of_${library}})
  endif()
endforeach()

foreach(namespace IN LISTS namespaces)
  string(MAKE_C_IDENTIFIER "${namespace}" key)
  list(LENGTH floors_${key} count)
  if(count GREATER 1)
    list(SORT floors_${key})
    set(places "")
    foreach(floor IN LISTS floors_${key})
      list(APPEND places "${floor} (${where_${key}_${floor}})")
    endforeach()
    list(JOIN places ", " places)
    string(APPEND report "\n  ${namespace} is defined on ${count} floors: ${places}")
  endif()
endforeach()
if(report)
  message(FATAL_ERROR "Namespaces across floors:${report}\n"
                      "Give each library a namespace named for its component; a lower "
                      "library's type is named by its own namespace.")
endif()
if(NOT namespaces)
  list(LENGTH files count)
  message(FATAL_ERROR "No namespace below zivora in ${count} files: they were read wrongly")
endif()
list(LENGTH namespaces count)
message(STATUS "${count} namespaces, each defined on one floor")
