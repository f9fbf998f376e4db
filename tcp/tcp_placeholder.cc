// terminal library
