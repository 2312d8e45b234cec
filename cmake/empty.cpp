// Placeholder so a library without sources still builds.
