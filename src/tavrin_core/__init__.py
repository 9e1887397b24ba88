"""tavrin_core: runs the code cells of a notebook as the components of a pipeline."""
