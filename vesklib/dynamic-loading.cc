// dlopen wrapper.
