"""The release program's commands, a module each. A command imports only the
layers below it (the package's other modules), never another command."""
