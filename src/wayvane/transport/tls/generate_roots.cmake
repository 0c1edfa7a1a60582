# Writes OUTPUT: a C++ source holding the PEM text of every file in INPUTS.
set(body "")
foreach(input IN LISTS INPUTS)
  file(READ ${input} pem)
  string(APPEND body "${pem}\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated at build time from the Mozilla root bundle. Do not edit.\n"
  "namespace wayvane::transport::tls::detail {\n"
  "extern const char kBuiltinRootsPem[];\n"
  "const char kBuiltinRootsPem[] = R\"PEM(\n${body})PEM\";\n"
  "}  // namespace wayvane::transport::tls::detail\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
