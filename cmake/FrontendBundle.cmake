# The page's bundle: main.html with its generated script list, templates.js (every *.tpl.html of
# frontend/src in the template cache under its file name), the page's own files, and the script
# libraries that npm installed into frontend/node_modules (scripts/setup runs `npm ci`).
# Everything is generated at configure time; adding or editing a page file re-runs configure, so
# adding a script to a module needs no edit of a shared list.
#
# Results (in the caller's scope):
#   HV_FRONTEND_QRC     the generated resource file of the page
#   HV_FRONTEND_SCRIPTS the page's own scripts in load order (absolute paths)
#   HV_FRONTEND_VENDOR_SCRIPTS, HV_FRONTEND_VENDOR_STYLES  libraries the page loads (absolute paths)
#   HV_FRONTEND_TEMPLATES_JS  the generated template module

set(HV_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(HV_NODE_MODULES ${HV_FRONTEND_DIR}/node_modules)
set(HV_FRONTEND_OUT ${PROJECT_BINARY_DIR}/frontend)

# bundle path (below vendor/) = file in node_modules, in the order the page loads them.
set(HV_VENDOR_SCRIPT_MAP
  "jquery/jquery.js=jquery/dist/jquery.js"
  "select2/select2.js=select2/select2.js"
  "angular/angular.js=angular/lib/angular.min.js"
  "angular-animate/angular-animate.js=angular-animate/angular-animate.js"
  "angular-route/angular-route.js=angular-route/angular-route.js"
  "angular-sanitize/angular-sanitize.js=angular-sanitize/angular-sanitize.js"
  "angular-messages/angular-messages.js=angular-messages/angular-messages.js"
  "angular-ui-router/angular-ui-router.js=angular-ui-router/release/angular-ui-router.js"
  "angular-ui-bootstrap/ui-bootstrap-tpls.js=angular-ui-bootstrap/ui-bootstrap-tpls.js"
  "angular-ui-select2/select2.js=angular-ui-select2/src/select2.js"
  "lodash/lodash.js=lodash/dist/lodash.js"
  "d3/d3.js=d3/d3.js"
  "spin.js/spin.js=spin.js/spin.js"
  "angular-spinner/angular-spinner.js=angular-spinner/angular-spinner.js"
  "ng-infinite-scroll/ng-infinite-scroll.js=ng-infinite-scroll/build/ng-infinite-scroll.js"
  "angular-elastic/elastic.js=angular-elastic/elastic.js"
  "ng-debounce/ng-debounce.js=ng-debounce/dist/ng-debounce.js"
  "forms-angular/forms-angular.js=forms-angular/dist/forms-angular.js")
set(HV_VENDOR_STYLE_MAP
  "bootstrap/css/bootstrap.css=bootstrap/dist/css/bootstrap.css"
  "select2/select2.css=select2/select2.css"
  "select2/select2-bootstrap.css=select2/select2-bootstrap.css"
  "forms-angular/forms-angular-with-bs3.css=forms-angular/dist/forms-angular-with-bs3.css")
# Files the styles reach by relative paths.
set(HV_VENDOR_ASSET_MAP
  "select2/select2.png=select2/select2.png"
  "select2/select2x2.png=select2/select2x2.png"
  "select2/select2-spinner.gif=select2/select2-spinner.gif"
  "bootstrap/fonts/glyphicons-halflings-regular.eot=bootstrap/dist/fonts/glyphicons-halflings-regular.eot"
  "bootstrap/fonts/glyphicons-halflings-regular.svg=bootstrap/dist/fonts/glyphicons-halflings-regular.svg"
  "bootstrap/fonts/glyphicons-halflings-regular.ttf=bootstrap/dist/fonts/glyphicons-halflings-regular.ttf"
  "bootstrap/fonts/glyphicons-halflings-regular.woff=bootstrap/dist/fonts/glyphicons-halflings-regular.woff")

if(NOT EXISTS ${HV_NODE_MODULES}/angular/lib/angular.min.js)
  message(FATAL_ERROR "frontend/node_modules is missing: run scripts/setup (it runs npm ci in frontend/)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${HV_FRONTEND_DIR}/package-lock.json ${HV_FRONTEND_DIR}/main.html)

set(qrc_entries "")
# Writes a generated file only when its text changed, so that nothing rebuilds needlessly.
function(hv_write_generated path text)
  file(WRITE ${path}.new "${text}")
  configure_file(${path}.new ${path} COPYONLY)
endfunction()
macro(hv_qrc_add alias file)
  string(APPEND qrc_entries "        <file alias=\"${alias}\">${file}</file>\n")
endmacro()

set(HV_FRONTEND_VENDOR_SCRIPTS "")
set(HV_FRONTEND_VENDOR_STYLES "")
set(vendor_script_tags "")
set(vendor_style_tags "")
foreach(kind SCRIPT STYLE ASSET)
  foreach(pair ${HV_VENDOR_${kind}_MAP})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 alias)
    list(GET parts 1 file)
    set(file ${HV_NODE_MODULES}/${file})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} is missing: run scripts/setup")
    endif()
    if(alias STREQUAL "forms-angular/forms-angular-with-bs3.css")
      # It carries a Bootstrap of its own, whose icon font it looks for in vendor/fonts/, where
      # nothing is: without that declaration the icons take the page's Bootstrap font, which the
      # bundle carries (vendor/bootstrap/fonts/).
      file(READ ${file} text)
      string(REGEX REPLACE "@font-face{font-family:Glyphicons Halflings;[^}]*}" "" stripped "${text}")
      if(stripped STREQUAL text)
        message(FATAL_ERROR "${file}: its icon font declaration was not found")
      endif()
      set(file ${HV_FRONTEND_OUT}/vendor/${alias})
      hv_write_generated(${file} "${stripped}")
    endif()
    hv_qrc_add(vendor/${alias} ${file})
    if(kind STREQUAL "SCRIPT")
      list(APPEND HV_FRONTEND_VENDOR_SCRIPTS ${file})
      string(APPEND vendor_script_tags "<script src=\"vendor/${alias}\"></script>\n")
    elseif(kind STREQUAL "STYLE")
      list(APPEND HV_FRONTEND_VENDOR_STYLES ${file})
      string(APPEND vendor_style_tags "<link rel=\"stylesheet\" href=\"vendor/${alias}\">\n")
    endif()
  endforeach()
endforeach()

# The page's own files. The load order: config.js, templates.js, app.js, every module.js (the
# module declarations), the other scripts by path, the analytics queue, bridge_bootstrap.js.
file(GLOB_RECURSE own_files CONFIGURE_DEPENDS RELATIVE ${HV_FRONTEND_DIR}
  ${HV_FRONTEND_DIR}/src/* ${HV_FRONTEND_DIR}/images/* ${HV_FRONTEND_DIR}/vendor/*)
list(SORT own_files)
set(module_scripts "")
set(other_scripts "")
set(style_tags "")
set(template_files "")
foreach(rel ${own_files})
  set(file ${HV_FRONTEND_DIR}/${rel})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  if(rel MATCHES "\\.tpl\\.html$")
    list(APPEND template_files ${file})
    continue()
  endif()
  if(rel STREQUAL "src/config.js")
    # The page's constants take the build's messaging domain.
    set(file ${HV_FRONTEND_OUT}/src/config.js)
    configure_file(${HV_FRONTEND_DIR}/${rel} ${file} @ONLY)
  endif()
  hv_qrc_add(${rel} ${file})
  if(rel MATCHES "^src/(setup|config|app|bridge_bootstrap)\\.js$")
    continue()
  elseif(rel MATCHES "^src/.*/module\\.js$")
    list(APPEND module_scripts ${rel})
  elseif(rel MATCHES "^src/.*\\.js$")
    list(APPEND other_scripts ${rel})
  elseif(rel MATCHES "^src/.*\\.css$")
    string(APPEND style_tags "<link rel=\"stylesheet\" href=\"${rel}\">\n")
  endif()
endforeach()

set(HV_FRONTEND_SCRIPTS "")
set(app_script_tags "")
foreach(rel src/config.js src/app.js ${module_scripts} ${other_scripts})
  if(rel STREQUAL "src/config.js")
    list(APPEND HV_FRONTEND_SCRIPTS ${HV_FRONTEND_OUT}/${rel})
  else()
    list(APPEND HV_FRONTEND_SCRIPTS ${HV_FRONTEND_DIR}/${rel})
  endif()
  string(APPEND app_script_tags "<script src=\"${rel}\"></script>\n")
  if(rel STREQUAL "src/config.js")
    string(APPEND app_script_tags "<script src=\"src/templates.js\"></script>\n")
  endif()
endforeach()

# templates.js: one module per template and hv.Templates over them.
set(templates_js "// Generated from frontend/src/**/*.tpl.html: every view template in the template cache.\n")
set(template_names "")
foreach(file ${template_files})
  get_filename_component(name ${file} NAME)
  if(name IN_LIST template_names)
    message(FATAL_ERROR "two templates are named ${name}: template names must be unique")
  endif()
  list(APPEND template_names ${name})
  file(READ ${file} text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "</script" "<\\/script" text "${text}")
  string(APPEND templates_js "angular.module(\"${name}\", []).run([\"$templateCache\", function ($templateCache) {\n"
    "    $templateCache.put(\"${name}\", \"${text}\");\n}]);\n")
endforeach()
string(REPLACE ";" "\", \"" names_js "${template_names}")
if(template_names)
  set(names_js "\"${names_js}\"")
endif()
string(APPEND templates_js "angular.module(\"hv.Templates\", [${names_js}]);\n")
set(HV_FRONTEND_TEMPLATES_JS ${HV_FRONTEND_OUT}/src/templates.js)
hv_write_generated(${HV_FRONTEND_TEMPLATES_JS} "${templates_js}")
hv_qrc_add(src/templates.js ${HV_FRONTEND_TEMPLATES_JS})

# main.html: the source's markers replaced by the generated tags.
file(READ ${HV_FRONTEND_DIR}/main.html page)
string(REPLACE "<!-- @vendor-styles -->\n" "${vendor_style_tags}" page "${page}")
string(REPLACE "<!-- @styles -->\n" "${style_tags}" page "${page}")
string(REPLACE "<!-- @vendor-scripts -->\n" "${vendor_script_tags}" page "${page}")
string(REPLACE "<!-- @scripts -->\n" "${app_script_tags}" page "${page}")
hv_write_generated(${HV_FRONTEND_OUT}/main.html "${page}")
hv_qrc_add(main.html ${HV_FRONTEND_OUT}/main.html)

set(HV_FRONTEND_QRC ${HV_FRONTEND_OUT}/Frontend.qrc)
hv_write_generated(${HV_FRONTEND_QRC}
"<!DOCTYPE RCC>
<RCC version=\"1.0\">
    <qresource prefix=\"/frontend\">
${qrc_entries}    </qresource>
</RCC>
")

# The page unit tests' page (tests/frontend): the libraries, Jasmine with angular-mocks, the fake
# native objects, the page's scripts and every unit test script, loaded from files by the test runner.
set(HV_UNIT_DIR ${PROJECT_SOURCE_DIR}/tests/frontend)
file(GLOB_RECURSE unit_support CONFIGURE_DEPENDS ${HV_UNIT_DIR}/support/*.js)
file(GLOB_RECURSE unit_tests CONFIGURE_DEPENDS ${HV_UNIT_DIR}/unit/*.js)
list(SORT unit_support)
list(SORT unit_tests)
set(unit_tags "")
foreach(file ${HV_FRONTEND_VENDOR_STYLES} ${HV_NODE_MODULES}/jasmine-core/lib/jasmine-core/jasmine.css)
  string(APPEND unit_tags "<link rel=\"stylesheet\" href=\"file://${file}\">\n")
endforeach()
foreach(file ${HV_NODE_MODULES}/jasmine-core/lib/jasmine-core/jasmine.js
             ${HV_NODE_MODULES}/jasmine-core/lib/jasmine-core/jasmine-html.js
             ${HV_NODE_MODULES}/jasmine-core/lib/jasmine-core/boot0.js
             ${unit_support}
             ${HV_FRONTEND_DIR}/src/setup.js
             ${HV_FRONTEND_VENDOR_SCRIPTS}
             ${HV_NODE_MODULES}/angular-mocks/angular-mocks.js
             ${HV_FRONTEND_SCRIPTS} ${HV_FRONTEND_TEMPLATES_JS}
             ${unit_tests}
             ${HV_NODE_MODULES}/jasmine-core/lib/jasmine-core/boot1.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  string(APPEND unit_tags "<script src=\"file://${file}\"></script>\n")
endforeach()
hv_write_generated(${HV_FRONTEND_OUT}/unit.html
"<!DOCTYPE html>
<html><head><meta charset=\"utf-8\"><title>Page unit tests</title>
${unit_tags}</head><body></body></html>
")
