"""zeb: air-quality model evaluation."""
