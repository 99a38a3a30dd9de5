// serial line
