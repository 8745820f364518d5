-- Migration: prediction_detail_metadata
-- Description: results and feedback of prediction requests keep the keys of the
--   caller's map that have no column of their own.

ALTER TABLE prediction_results ADD COLUMN IF NOT EXISTS metadata JSONB DEFAULT '{}'::jsonb;
ALTER TABLE prediction_feedback ADD COLUMN IF NOT EXISTS metadata JSONB DEFAULT '{}'::jsonb;
