// error, warning, internal_error and internal_warning.
