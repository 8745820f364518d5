-- Rollback: migration_20250102_000001_prediction_detail_metadata

ALTER TABLE prediction_feedback DROP COLUMN IF EXISTS metadata;
ALTER TABLE prediction_results DROP COLUMN IF EXISTS metadata;
