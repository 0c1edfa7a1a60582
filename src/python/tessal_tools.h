// The tessal tool functions and their read-only result classes:
// PyTranslationWarning, PyUnsupportedFeature, PyTranslationResult,
// PyReverseUriSummary, PyUriInfo and PyDiagnostic. Each function parses with
// the interpreter lock held and translates without it.
#pragma once

#include "pyutil.h"

namespace wayvane::python {

TypeCell& translation_warning_type();
TypeCell& unsupported_feature_type();
TypeCell& translation_result_type();
TypeCell& reverse_uri_summary_type();
TypeCell& uri_info_type();
TypeCell& diagnostic_type();

extern PyMethodDef translate_tessal_args_def;
extern PyMethodDef translate_tessal_uri_def;
extern PyMethodDef check_tessal_args_def;
extern PyMethodDef describe_reverse_tessal_uri_def;
extern PyMethodDef check_tessal_uri_def;
extern PyMethodDef redact_tessal_uri_def;
extern PyMethodDef diagnostics_for_uri_def;
extern PyMethodDef supported_features_def;
extern PyMethodDef explain_tessal_args_def;
extern PyMethodDef explain_tessal_uri_def;

}  // namespace wayvane::python
