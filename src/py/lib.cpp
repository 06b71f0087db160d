// placeholder, replaced by the module initialiser
