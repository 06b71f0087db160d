// binding runtime
